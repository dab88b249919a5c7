{ A consumer: the mean of every channel over the blocks of one run.
    mean_consumer STREAM
  Start it before the producer: a reader sees only what is written after
  it opened. It ends once the producer has closed the stream and every
  block it wrote was read (or lost to a lap); when the producer ended
  without closing the stream, it says so and exits with status 3. The
  channel count and names come from the parameter block. }
program mean_consumer;

uses
  tolvane;

const
  PollMs = 100;   { a close wakes no reader: look again this often }

var
  r: Pointer;
  params: PADParams;
  block: TDataArray;
  writer: TKxWriterInfo;
  sums: array[0..MAXITEMS - 1] of Int64;
  counts: array[0..MAXITEMS - 1] of Int64;
  i, n, used: Integer;
  blocks: Int64;
  opensBefore: UInt64;
  ours: Boolean;

{ The end of the run for this reader: the producer closed the stream (or
  vanished) after it opened, and every block it wrote was read or counted
  lost. The state is taken before the count: a close follows the last block. }
function RunEnded: Boolean;
var
  state: Int32;
  at: UInt64;
begin
  state := kx_WriterState(r, @writer);
  if not ours then
    ours := (state = KX_WRITER_WRITING) or (writer.Opens > opensBefore);
  at := kx_ReadSeq(r);
  RunEnded := ours and ((state = KX_WRITER_CLOSED) or (state = KX_WRITER_GONE)) and
    (at <> KX_LOST_UNKNOWN) and (at >= kx_WrittenCount(r));
end;

begin
  if ParamCount <> 1 then
  begin
    WriteLn(StdErr, 'usage: mean_consumer STREAM');
    Halt(2);
  end;

  r := kx_OpenRead(PAnsiChar(AnsiString(ParamStr(1))));
  if r = nil then
  begin
    WriteLn(StdErr, 'mean_consumer: ', kx_LastError);
    Halt(1);
  end;
  if kx_TailIs(r) < 0 then
  begin
    WriteLn(StdErr, 'mean_consumer: all eight reader slots of the stream are taken');
    Halt(1);
  end;
  { A producer that closed the stream before this reader opened is not this
    run's: the run is the next writer's, or the one writing now. }
  FillChar(writer, SizeOf(writer), 0);
  ours := kx_WriterState(r, @writer) = KX_WRITER_WRITING;
  opensBefore := writer.Opens;
  WriteLn('reading ', ParamStr(1), ' until its producer closes it');
  Flush(Output);

  FillChar(sums, SizeOf(sums), 0);
  FillChar(counts, SizeOf(counts), 0);
  params := kx_GetParamPtr(kx_HandleIs(r));
  used := 1;
  blocks := 0;
  repeat
    if kx_NodesToRead(r) = 0 then
    begin
      if RunEnded then
        Break;
      kx_WaitForData(r, PollMs);
      Continue;
    end;
    if kx_Read(r, @block) <> SizeOf(block) then
      Continue;   { not a TDataArray (another producer's record), or lost to a lap }
    Inc(blocks);
    { The block was published after the parameter block: read it now. }
    used := params^.UsedChanNumber;
    if (used < 1) or (used > MAXITEMS) then
      used := 1;
    n := block.NItems;
    if (n < 0) or (n > MAXITEMS) then
      n := 0;   { a damaged block: take none of its samples }
    for i := 0 to n - 1 do
    begin
      Inc(sums[i mod used], block.Buf[i]);
      Inc(counts[i mod used]);
    end;
  until False;
  WriteLn('read ', blocks, ' blocks');
  for i := 0 to used - 1 do
    if counts[i] > 0 then
      WriteLn('channel ', i + 1, ' (', ParLabelToString(params^.Labels[i]), '): mean ',
        sums[i] / counts[i]:0:2, ' over ', counts[i], ' samples');
  if kx_LostRecords(r) > 0 then
    WriteLn('lost ', kx_LostRecords(r), ' blocks: the producer lapped this reader');
  kx_CloseRead(r);
  if writer.State = KX_WRITER_GONE then
  begin
    WriteLn(StdErr, 'mean_consumer: the producer (pid ', writer.Pid, ') ended without closing the stream');
    Halt(3);
  end;
end.
